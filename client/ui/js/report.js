// Reports of messages, users and servers.
import { App } from './state.js';

export function reportMessage() {}
export function reportUser() {}
export function reportServer() {}
export function onReportFiled() {}

App.reportUser = reportUser;
App.reportServer = reportServer;
